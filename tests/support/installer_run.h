#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

// Runs a real installer image as a child process, with its %TEMP% in a scratch
// folder, the stand-in payload programs logging what they receive, and every
// message box it shows read and closed by the test.

struct RecordedStart {
  std::wstring program;    // file name of the stand-in that started
  std::wstring folder;     // its working folder
  std::wstring arguments;  // its argument string, exactly
};

struct SeenBox {
  std::wstring caption;
  std::wstring text;
};

struct InstallerRun {
  DWORD exit_code = 0;
  bool timed_out = false;
  std::vector<RecordedStart> starts;
  std::vector<SeenBox> boxes;
  std::vector<std::wstring> temp_entries;  // what is left in %TEMP%
};

// Environment variables for one child run, restored afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  void Set(const std::wstring& name, const std::wstring& value);

 private:
  std::vector<std::pair<std::wstring, std::wstring>> saved_;
  std::vector<bool> existed_;
};

// The image of that name in the payload form under test: the end-to-end tests run
// once on the stored images and once (TARVIK_PAYLOAD_FORM=compressed) on the same
// payloads packed with --compress, "<name>_compressed.exe".
std::wstring ImageUnderTest(const std::wstring& stored_name);

// Whether this run tests the compressed images.
bool TestingCompressedImages();

struct InstallerOptions {
  // In the bin folder, or a full path.
  std::wstring image = ImageUnderTest(L"TarvikBootstrap.exe");
  std::wstring arguments;
  std::wstring temp;  // %TEMP% for the run; a fresh scratch folder when empty
  std::vector<std::pair<std::wstring, std::wstring>> environment;
  DWORD timeout_ms = 300000;
};

InstallerRun RunInstaller(const InstallerOptions& options);

// Lists the entries of a folder (names only), without "." and "..".
std::vector<std::wstring> ListFolder(const std::wstring& folder);
