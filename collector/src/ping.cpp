/*
 * Names each Event; any value outside the four cases also yields "Plain".
 */
#include "ping.h"

namespace collector {

const char* EventName(Event event) noexcept {
  switch (event) {
    case Event::Start: return "Start";
    case Event::End: return "End";
    case Event::ServiceErr: return "ServiceErr";
    case Event::Plain: break;
  }
  return "Plain";
}

}  // namespace collector
