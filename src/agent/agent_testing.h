// What tests reach of an Agent beyond its public face: the fingerprint of the duplicate pass, so
// a test can slow it down and watch the pass. The program itself never includes this header.
#pragma once

#include <utility>

#include "agent/agent.h"

namespace brevanto {

class AgentTesting {
 public:
  // Fingerprints the duplicate candidates with `fingerprint` instead of sampleHash. Called before
  // the agent starts or scans: the scans read it without a lock.
  static void SetFingerprint(Agent& agent, Fingerprint fingerprint) {
    agent.fingerprint_ = std::move(fingerprint);
  }
};

}  // namespace brevanto
