// The report's three forms: a text for people, JSON for scripts, CSV of the groups.
#pragma once

#include <string>

#include "report.h"

namespace collector {

constexpr int kReportJsonSchema = 1;

// Bytes as UTF-8: each byte that does not begin a well-formed sequence becomes U+FFFD.
std::string ValidUtf8(const std::string& bytes);

std::string FormatReportText(const ReportQuery& query, const ReportData& data);
std::string FormatReportJson(const ReportQuery& query, const ReportData& data);
std::string FormatReportCsv(const ReportData& data);

}  // namespace collector
