// Code address to "Routine+0xNN".
#pragma once

#include <string>

namespace yk::verifier {

std::string SymbolFor(const void *address);

}  // namespace yk::verifier
