// The application every handler reaches; defined with the Hub handlers.
#pragma once

#include "hub/app.h"

namespace tessary {

using hub::App;

}  // namespace tessary
