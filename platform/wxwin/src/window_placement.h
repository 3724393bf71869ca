// Top-level windows shown where their program puts them, as on a Windows
// desktop, on a console with or without a window manager.
#pragma once

namespace kv::wxwin {

// From Start: every top-level window made from then on.
void KeepWindowPlacement();
// From Stop.
void StopWindowPlacement();

}  // namespace kv::wxwin
