// The collector's commands; each returns the process's exit status.
#pragma once

namespace collector {

// argv holds the words after the command's name.
int RunServe(int argc, char** argv) noexcept;
int RunMigrate(int argc, char** argv) noexcept;
int RunReport(int argc, char** argv) noexcept;

}  // namespace collector
