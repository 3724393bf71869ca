// The table-of-contents files and diskio.log of the shared data folder with
// links planted by the machine's user account: the file a link leads to is
// neither read nor changed when the service (LocalSystem) or the agent writes,
// replaces, reads or compares the tables, or the library appends a log line.
#include <gtest/gtest.h>
#include <kvDiskProbe.h>
#include <kvtest/planted_link.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk_log.h"

namespace kvprobe::test {
namespace {

using kv::testing::LinkKind;
using kv::testing::LinkKindName;

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

class PlantedLinkTocFiles : public kv::testing::PlantedLinkFolderTest {
protected:
    void SetUp() override {
        PlantedLinkFolderTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        toc_ = std::make_unique<TocDataStruct>();
        *toc_ = TocDataStruct{};
    }

    std::unique_ptr<TocDataStruct> toc_;
};

struct TocCase {
    const char* what;
    const char* planted;  // the name the link is planted at
    // Runs the library's step; true when it did what it must.
    std::function<bool()> run;
};

TEST_F(PlantedLinkTocFiles, TablesAndDiskLogNeverGoThroughALink) {
    const std::string secret(4096, 's');
    const std::vector<TocCase> cases = {
        // A replaced table is written in full under a temporary name first.
        {"the text table toc.toc", "toc.toc.new",
         [&] { return ZQPRB_GenerateTocFile(Wide(Path("toc.toc")).c_str(), toc_.get(), 0) == 0; }},
        {"the text table new.toc", "new.toc.new",
         [&] { return ZQPRB_GenerateTocFile(Wide(Path("new.toc")).c_str(), toc_.get(), 1) == 0; }},
        {"the text table dsk.toc", "dsk.toc.new",
         [&] { return ZQPRB_GenerateTocFile(Wide(Path("dsk.toc")).c_str(), toc_.get(), 1) == 0; }},
        {"the binary table struct.toc", "struct.toc.new",
         [&] {
             return ZQPRB_WriteTocDataStruct(toc_.get(), Wide(Path("struct.toc")).c_str()) == 0;
         }},
        {"reading struct.toc", "struct.toc",
         [&] {
             return ZQPRB_ReadTocDataStruct(toc_.get(), Wide(Path("struct.toc")).c_str()) ==
                    ZQPRB_ERR_READ_TOCSTRUCT_OPENERR;
         }},
        {"comparing dsk.toc", "dsk.toc",
         [&] {
             return ZQPRB_GenerateTocFile(Wide(Path("new.toc")).c_str(), toc_.get(), 1) == 0 &&
                    ZQPRB_TocCompare(Wide(Path("dsk.toc")).c_str(),
                                     Wide(Path("new.toc")).c_str()) == ZQPRB_ERR_COMPARETOC_OPENERR;
         }},
        {"a diskio.log line", "diskio.log",
         [] {
             WriteDiskLog(160207, KVZ_INFORMATION, u"Disk %u, MBR->EMPTY", 0u);
             return true;
         }},
    };
    int serial = 0;
    for (const TocCase& c : cases) {
        for (LinkKind kind : {LinkKind::kSymbolic, LinkKind::kHard}) {
            SCOPED_TRACE(std::string(c.what) + " with a " + LinkKindName(kind) + " at " +
                         c.planted);
            ASSERT_NO_FATAL_FAILURE(ExpectTargetUntouched(
                kind, "toc-target-" + std::to_string(++serial), secret, c.planted, c.run));
            for (const char* name : {"toc.toc", "new.toc", "dsk.toc", "struct.toc", "diskio.log"}) {
                unlink(Path(name).c_str());
                unlink(Path(std::string(name) + ".new").c_str());
            }
        }
    }
}

}  // namespace
}  // namespace kvprobe::test
