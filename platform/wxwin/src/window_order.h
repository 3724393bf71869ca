// Owned windows above their owners, as a Windows desktop keeps them, on a
// console with or without a window manager.
#pragma once

namespace kv::wxwin {

// From Start: every top-level window made from then on is kept in order.
void KeepWindowOrder();
// From Stop.
void StopWindowOrder();

}  // namespace kv::wxwin
