// A namer for the mirrors' tests: it names a client by what the client declares (its ID, else
// its executable's name) and keeps every request, so that a test sees what a mirror hands the
// naming rule, and how often.
#pragma once

#include <string>
#include <vector>

#include "audio/naming/namer.h"

namespace aim::testing {

// Threading: one thread.
class DeclaredNamer final : public naming::ApplicationNamer {
 public:
  std::string nameApplication(const naming::ClientFacts& facts) override {
    requests.push_back(facts);
    return facts.declared.id.empty() ? facts.declared.binary : facts.declared.id;
  }

  std::vector<naming::ClientFacts> requests;
};

}  // namespace aim::testing
