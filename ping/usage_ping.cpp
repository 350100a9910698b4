#include "ping/usage_ping.h"

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/installer_settings.h"
#include "common/registry.h"
#include "ping/host_facts.h"
#include "ping/identifiers.h"
#include "common/locks.h"
#include "ping/ping_url.h"
#include "net/network_context.h"
#include "net/network_setup.h"
#include "net/request_driver.h"
#include "net/simple_request.h"

namespace {

// The user id of the process: the start ping and the first end ping may ask for
// it at the same moment, and both must send the same one.
class ProcessUserId {
 public:
  static ProcessUserId* Instance() noexcept {
    // Never destroyed: a ping thread may still be running while the process ends.
    static ProcessUserId* const instance = new (std::nothrow) ProcessUserId();
    return instance;
  }

  // A "userid" value in the registry wins on every ping, so one written during the
  // run (by the setup program) is sent from then on; otherwise the id made by the
  // first ping of the process is kept for the rest. Only text replaces the id held:
  // an empty or unreadable value would otherwise make every ping of the run invent
  // a new id, and the server could not join the run's pings.
  std::wstring Get() noexcept {
    ScopedLock hold(&lock_);
    if (UpdaterValueExists(L"userid")) {
      std::wstring stored;
      static_cast<void>(ReadRegistryString(kUpdaterKeyPath, L"userid", &stored));
      if (!stored.empty()) {
        user_id_ = std::move(stored);
      }
    }
    if (user_id_.empty()) {
      static_cast<void>(NewUserId(&user_id_));
    }
    return user_id_;
  }

 private:
  LLock lock_;
  std::wstring user_id_;
};

std::wstring ReadUpdaterString(const wchar_t* name) noexcept {
  std::wstring value;
  static_cast<void>(ReadRegistryString(kUpdaterKeyPath, name, &value));
  return value;
}

}  // namespace

HRESULT SendUsagePing(const std::wstring& command_text, HRESULT result, bool au,
                      const std::wstring& error_info, PingEvent event) noexcept {
  PingFacts facts;
  facts.brand = FindBrand(command_text);

  const HRESULT set_up = velmo::SetUpNetwork();
  if (FAILED(set_up)) {
    return set_up;
  }
  velmo::NetworkContext* context = velmo::NetworkContext::Instance();
  velmo::RequestDriver driver(context->session_handle(), context->impersonation_token());
  std::unique_ptr<velmo::HttpRequestInterface> request(new (std::nothrow) velmo::SimpleRequest());
  if (!request) {
    return E_OUTOFMEMORY;
  }
  driver.AddHttpRequest(std::move(request));

  static_cast<void>(GetUserRegion(&facts.region));
  facts.event = event;
  facts.old_version = ReadUpdaterString(L"old_version");
  if (facts.old_version.empty()) {
    facts.version = ReadUpdaterString(L"version");
  }
  ProcessUserId* user_id = ProcessUserId::Instance();
  if (user_id != nullptr) {
    facts.user_id = user_id->Get();
  }
  facts.result = result;
  facts.au = au;
  facts.os = GetOsCode();
  facts.error_info = error_info;
  if (!error_info.empty()) {
    ULONGLONG free_bytes = 0;
    facts.free_disk_bytes = SUCCEEDED(GetProgramFilesFreeSpace(&free_bytes)) ? free_bytes : 0;
    facts.is_admin = IsUserAdmin();
  }
  facts.has_home_path = UpdaterValueExists(L"home_path");
  if (facts.has_home_path) {
    facts.home_path = ReadUpdaterString(L"home_path");
  }
  if (RegionWantsMachineId(LowerCaseRegion(facts.region))) {
    facts.machine_id = GetMachineId();
  }

  const std::wstring url = BuildPingUrl(ComposePingPathAndQuery(facts), StatsHost(), kPingPort);
  std::vector<BYTE> response;
  return driver.Get(url, &response);
}
