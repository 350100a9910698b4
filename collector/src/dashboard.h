// The report as a web page: the admin listener's /dashboard.
#pragma once

#include <string>

#include "report.h"

namespace collector {

// A whole page, self-contained: styles and charts (inline SVG) are in it, so showing it
// fetches nothing. Every figure also sits in a data- attribute, which is how a test
// compares the page with the report. generated_at is shown as given.
std::string RenderDashboard(const ReportData& data, const ReportQuery& query,
                            const std::string& generated_at);

// The Content-Security-Policy the page is served with: nothing may load from anywhere.
extern const char kDashboardPolicy[];

}  // namespace collector
