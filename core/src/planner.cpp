#include "planner.h"

namespace quorvel {

Planner new_planner() { return Planner{}; }

}  // namespace quorvel
