// The machine's choice of the agent's display language, as the installation
// stores it (a user's own choice overrides it), for the agent's tests.
#pragma once

#include <gtest/gtest.h>
#include <win32/registry.h>

namespace kvagent_testing {

// Stores the language number (0 the system's, 1 English, 429 ja_JP...).
// Fails the case when it cannot (call it under ASSERT_NO_FATAL_FAILURE).
inline void StoreMachineLanguageChoice(DWORD language) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Pellark\\KorvaneAgent", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const LSTATUS stored =
        RegSetValueExW(key, u"wxTranslation_Language", 0, REG_DWORD,
                       reinterpret_cast<const BYTE*>(&language), sizeof language);
    RegCloseKey(key);
    ASSERT_EQ(stored, ERROR_SUCCESS);
}

}  // namespace kvagent_testing
