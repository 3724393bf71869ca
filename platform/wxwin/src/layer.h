// The few platform-layer calls the library makes, behind plain C++ types:
// the layer's headers and wx's (with GLib's and X11's macros) stay in
// separate files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::wxwin::layer {

// Makes the calling thread's message queue; its thread id, 0 on failure.
uint32_t MakeQueue();
// Takes the calling thread's next message; false when none waits.
bool TakeMessage(uint32_t* message, uint64_t* wParam, uint64_t* lParam);

// Answers the machine's end-of-session query `query` (WM_QUERYENDSESSION's wParam).
void AnswerEndSession(uint64_t query, bool consent);

uint64_t TickMs();   // machine milliseconds since the machine started
double ClockRate();  // machine seconds per wall second
void SleepMs(uint32_t machineMs);

enum class Hive { CurrentUser, LocalMachine };
constexpr uint32_t kString = 1;  // REG_SZ
constexpr uint32_t kExpandString = 2;
constexpr uint32_t kBinary = 3;
constexpr uint32_t kDword = 4;

// A value's type and bytes; false when the key or value is absent.
bool ReadValue(Hive hive, const std::u16string& key, const std::u16string& name, uint32_t* type,
               std::vector<uint8_t>* data);
// Writes under HKCU, creating the key; false on failure.
bool WriteValue(const std::u16string& key, const std::u16string& name, uint32_t type,
                const std::vector<uint8_t>& data);
bool KeyExists(Hive hive, const std::u16string& key);
bool DeleteValue(const std::u16string& key, const std::u16string& name);
bool DeleteKey(const std::u16string& key);

}  // namespace kv::wxwin::layer
