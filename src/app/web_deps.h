// What the web routes are handed of a running agent. This is the one place that knows both the
// Agent and the routes, so the web layer never sees the Agent and tests build its parts freely.
#pragma once

#include "web/desktop_api.h"
#include "web/phone_api.h"

namespace brevanto {

class Agent;

// The parts of a running agent that the phone routes use; they refer to the agent, which must
// outlive the route table.
web::PhoneDeps PhoneDepsOf(Agent& agent);

// The parts of a running agent that the desktop routes use; the same lifetime rule holds.
web::LocalDeps LocalDepsOf(Agent& agent);

}  // namespace brevanto
