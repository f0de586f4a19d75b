#pragma once

#include <string>

#include "store.h"

namespace review {

// The final prompt a reviewer freezes: the session, its captures with their annotation notes and
// the accepted contributions, followed by the request to the agent.
std::string compose_final_prompt(const SessionDetail& detail);

}  // namespace review
