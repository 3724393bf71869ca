// Paths on drive letters defined at run time (DefineDosDeviceW): "X:\dir"
// where X: stands for a shadow copy, another volume or another path.
#include <win32/wtext.h>

#include "storage_clients.h"

namespace kv::storage {

namespace {

constexpr std::u16string_view kShadowKernelPrefix = u"\\Device\\HarddiskVolumeShadowCopy";
// Path definitions may lead to other defined letters; a loop of them ends here.
constexpr int kMostDefinitionsFollowed = 8;

// The letter of a drive-letter device path ("\\.\X:" or "\\?\X:"), or 0.
char16_t DeviceLetter(const ParsedPath& parsed) {
    const std::u16string& d = parsed.device;
    if (d.size() == 6 && d[0] == u'\\' && d[1] == u'\\' && (d[2] == u'.' || d[2] == u'?') &&
        d[3] == u'\\' && d[5] == u':') {
        return d[4];
    }
    return 0;
}

}  // namespace

ParsedPath ResolveHostPath(MachineStorage& storage, std::u16string_view path) {
    ParsedPath parsed = ParseHostPath(path);
    for (int followed = 0;; ++followed) {
        const bool isFile = parsed.kind == ParsedPath::Kind::File;
        const char16_t letter = isFile                                    ? parsed.letter
                                : parsed.kind == ParsedPath::Kind::Device ? DeviceLetter(parsed)
                                                                          : 0;
        std::u16string target;
        bool raw = false;
        if (letter == 0 ||
            !storage.Disks().DefinitionOf(std::u16string{letter, u':'}, &target, &raw)) {
            break;
        }
        if (followed == kMostDefinitionsFollowed) {
            return {};
        }
        if (!raw) {
            // A path definition: its text in place of the letter.
            if (!isFile) {
                return {};
            }
            if (!target.empty() && target.back() == u'\\') {
                target.pop_back();
            }
            parsed = ParseHostPath(target + parsed.rest);
            continue;
        }
        if (target.size() > kShadowKernelPrefix.size() &&
            NamesEqualIgnoringCase(
                std::u16string_view(target).substr(0, kShadowKernelPrefix.size()),
                kShadowKernelPrefix)) {
            ParsedPath snapshot;
            snapshot.kind = ParsedPath::Kind::Snapshot;
            snapshot.device = u"\\\\?\\GLOBALROOT" + target;
            // "X:\" is the snapshot's root folder; "\\.\X:" its device.
            snapshot.rest = isFile ? parsed.rest : u"";
            return snapshot;
        }
        if (!isFile) {
            break;  // a volume or disk device: the disk set opens it
        }
        kv::machine::VolumeDevice* volume = storage.Disks().VolumeByKernelName(target);
        parsed.stack = volume != nullptr ? storage.StackOf(volume) : nullptr;
        if (parsed.stack == nullptr) {
            return {};
        }
        return parsed;
    }
    if (parsed.kind == ParsedPath::Kind::File) {
        parsed.stack = storage.VolumeByLetter(parsed.letter);
    }
    return parsed;
}

}  // namespace kv::storage
