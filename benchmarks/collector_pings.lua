-- Realistic pings for the collector's ingest benchmark: the installer's shapes (Start,
-- End, Plain and End after a failure with an error text), varied versions, brands,
-- regions, Windows codes and exit codes, with unique user ids.
local versions = {"2.4.1739.5352", "2.4.1739.5352", "2.4.1740.1", "2.3.1622.4410"}
local brands = {"", "ACME", "Smith", "ExampleCorp_2026", "QRST_9"}
local regions = {"de", "us", "fr", "cn", "br", "jp"}
local codes = {"2147942402", "1223", "1460", "112", "2151809122", "13"}
-- As WinHTTP sends them: the installer escapes nothing, WinHTTP only the spaces.
local texts = {
  "The%20installer%20could%20not%20copy%20a%20file:%20access%20denied%20&%20retried%203%20times",
  "Setup%20error%200x80070005%20(path=C:\\Program%20Files\\Tarvik)",
  "disk=full;%20free=12MB;%20100%%20used",
}
local counter = 0

local function ping()
  counter = counter + 1
  local user = string.format("{%08X-%04X-4%03X-8000-%012X}", counter, counter % 65536,
                             counter % 4096, counter)
  local v = versions[counter % #versions + 1]
  local gl = regions[counter % #regions + 1]
  local os = tostring(4 + counter % 4)
  local head = "/install?qz_app=TarvikUpdater%s&v=" .. v .. "&old_v=_cur&hl=&gl=" .. gl ..
               "&brand=%s&userid=" .. user .. "&ec=%s&os=" .. os
  local kind = counter % 10
  local tail = ""
  if gl == "cn" then tail = "&mi=" .. string.format("%032x", counter) end
  if kind < 5 then
    return string.format(head, "Start", "", "0") .. tail
  elseif kind < 8 then
    return string.format(head, "End", brands[counter % #brands + 1], "0") .. tail
  else
    local text = texts[counter % #texts + 1]
    local code = codes[counter % #codes + 1]
    local event = kind == 8 and "" or "End"
    return string.format(head, event, brands[counter % #brands + 1], code) ..
           "&einfo=" .. text .. "&fd=" .. tostring(counter % 5000) .. "&ia=1" .. tail
  end
end

request = function()
  -- The installer does not escape its values; wrk sends the path as given.
  return wrk.format("GET", ping(), {["Host"] = "stats.example.com"})
end
