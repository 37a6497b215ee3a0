// The piece as the runner drives it. For now it draws its stage colour into the frame's final pass;
// the scene, its passes and its interface grow here.
#pragma once

#include <memory>

#include "app.h"

namespace virels {

std::unique_ptr<ostrel::App> create_piece(const ostrel::AppContext& context);

}  // namespace virels
