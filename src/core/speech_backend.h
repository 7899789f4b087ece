// Hands the speech component a backend of the caller's choice instead of the
// best one found on the machine (tests, and machines with a fixed voice).
#pragma once

#include "platform/prism.h"
#include "quorvel/config.h"

#include <memory>

namespace zelvo::speech {

// `init` with the candidates of `context` instead of the machine's.
void init_from(quorvel::Config* config, prism::Context context);

void init_with_backend(quorvel::Config* config, std::unique_ptr<prism::backend> backend);

}  // namespace zelvo::speech
