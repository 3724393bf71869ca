// Routes the filter control library's Windows calls to an in-process stack:
// "\\.\K:" opens the stack's volume and its control requests go down the stack
// as the machine host would send them. While a RoutedLibrary lives, the
// library's calls on drive K reach `volume`.
#pragma once

#include <kv/win_types.h>

struct _DEVICE_OBJECT;

namespace kv::bench {

class RoutedLibrary {
public:
    static constexpr WCHAR kLetter = u'K';
    explicit RoutedLibrary(_DEVICE_OBJECT* volume);
    ~RoutedLibrary();
    RoutedLibrary(const RoutedLibrary&) = delete;
    RoutedLibrary& operator=(const RoutedLibrary&) = delete;
};

}  // namespace kv::bench
