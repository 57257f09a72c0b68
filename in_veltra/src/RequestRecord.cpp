#include "orv/in_veltra/RequestRecord.hpp"

namespace orv::in_veltra {

const char* outcome_name(RequestOutcome outcome) noexcept {
  switch (outcome) {
    case RequestOutcome::answered: return "answered";
    case RequestOutcome::failed: return "failed";
    case RequestOutcome::refused: return "refused";
    case RequestOutcome::cancelled_for_client: return "cancelled_for_client";
    case RequestOutcome::stopped: return "stopped";
  }
  return "unknown";
}

}  // namespace orv::in_veltra
