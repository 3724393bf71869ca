// The agent's test build (the dialogs' stand-ins) as a Run entry of the
// account's logon on a test machine, under the GUI harness: the data folder
// as the installation leaves it, programs of the session that ask for its end
// through the `shutdown` stand-in when told, the tray menu and screenshots.
#pragma once

#include <gtest/gtest.h>
#include <kvtest/child_watch.h>
#include <kvtest/gui_harness.h>
#include <kvtest/loopback_claim.h>
#include <kvtest/shell_command.h>
#include <kvtest/test_machine.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <win32/windows.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kvagent_testing {

using kv::testing::ChildCommandLine;
using kv::testing::GuiHarness;
using kv::testing::ReadText;
using kv::testing::RunShell;
using kv::testing::ShellQuoted;
using kv::testing::TestMachine;
using kv::testing::WaitFor;

inline constexpr char16_t kRunKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
// Polls of 5 ms: three minutes for a logon and the agent on a loaded machine.
inline constexpr int kPolls = 36000;
// Polls that run an X tool each (tens of milliseconds apiece): a few minutes.
inline constexpr int kToolPolls = 2400;
// The port on which the agent looks for the schedule runner.
inline constexpr unsigned short kRunnerPort = 7321;

class AgentLogon : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || !kv::testing::EnsureTestUser()) {
            GTEST_SKIP() << "logons and the test user need root";
        }
        ASSERT_TRUE(gui_.Ready()) << gui_.Error();
        // The machine's own localhost, where the agent looks for the
        // schedule runner: no runner of another machine or another run of
        // the suite on this computer answers it there.
        const std::string loopback =
            kv::testing::ClaimLoopbackAddress("127.0.37.", static_cast<int>(getpid()), kRunnerPort);
        machine_ = std::make_unique<TestMachine>(kv::testing::MachineOptions{
            .clockStart = clockStart_,
            .extraIni = "[Display]\nConsole=" + gui_.Display() +
                        "\n[Network]\nLoopback=" + loopback + "\n" + extraIni_});
        // The installation's data folder: users may write, the icons in resource.
        data_ = machine_->ProgramData() + "/Korvane";
        mkdir(data_.c_str(), 0777);
        chmod(data_.c_str(), 0777);
        ASSERT_EQ(
            RunShell("cp -r " + ShellQuoted(KV_AGENT_RESOURCE_DIR) + " " + ShellQuoted(data_) +
                     " && chmod -R a+rX " + ShellQuoted(data_) + " >/dev/null 2>&1; echo $?"),
            "0\n");
        asks_ = machine_->Root() + "/asks";
        mkdir(asks_.c_str(), 0777);
        chmod(asks_.c_str(), 0777);
    }

    void SetRunEntry(const std::u16string& name, const std::u16string& line) {
        HKEY run = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &run, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(run, name.c_str(), 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(line.c_str()),
                                 static_cast<DWORD>((line.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        RegCloseKey(run);
    }

    // Logs the account on with `KorvaneAgent -a` and `askers` programs, each
    // running `shutdown` with askFlag_ when told; true once the agent's icon is in the tray.
    // `program`: the agent's test build, or the product.
    bool LogOn(int askers, const std::string& program = KV_AGENT_STANDINS_PATH) {
        SetRunEntry(u"KorvaneAgent", u"\"" + kv::ToUtf16(program) + u"\" -a");
        for (int i = 0; i < askers; ++i) {
            SetRunEntry(u"KvAgentAsker" + kv::ToUtf16(std::to_string(i)),
                        ChildCommandLine("agent_asker", {Go(i), KV_SHUTDOWN_PATH, askFlag_}));
        }
        int status = -1;
        RunShell(std::string(KV_WINSIM_PATH) + " logon " + ShellQuoted(machine_->Root()) +
                     " User >/dev/null 2>&1",
                 &status);
        EXPECT_EQ(status, 0);
        return WaitFor([&] { return gui_.TrayIconCount() >= 1; }, kToolPolls);
    }

    std::string Go(int asker) const { return asks_ + "/go" + std::to_string(asker); }

    // Tells an asker to run `shutdown /l`: true when it succeeded, or the
    // session (the asker with it) ended before it could report.
    bool AskLogoff(int asker) {
        std::ofstream(Go(asker)) << "\n";
        const std::string rc = Go(asker) + ".rc";
        if (!WaitFor([&] { return !ReadText(rc).empty() || !LoggedOn(); }, kPolls)) {
            return false;
        }
        return ReadText(rc).empty() || atoi(ReadText(rc).c_str()) == 0;
    }

    bool LoggedOn() const { return !ReadText(machine_->Root() + "/sessions/user").empty(); }

    // How many records of this kind lifecycle.log holds.
    int Recorded(const std::string& kind) const {
        std::istringstream lines(ReadText(machine_->Root() + "/lifecycle.log"));
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            count += line.compare(0, kind.size() + 1, kind + " ") == 0 ? 1 : 0;
        }
        return count;
    }
    bool RecordedSoon(const std::string& kind, int count = 1) const {
        return WaitFor([&] { return Recorded(kind) >= count; }, kPolls);
    }

    std::string Log() const { return ReadText(data_ + "/kvagent.log"); }
    bool Logged(const std::string& line) const {
        return Log().find(" - " + line + "\r\n") != std::string::npos;
    }

    // The shutdown dialog: a visible window named by its caption (the main
    // window, of the same name, stays hidden).
    bool ShutDownDialogShown() const { return gui_.WindowShown("^Korvane Agent$"); }

    // A link of the shutdown dialog on screen: a band of rows that hold the
    // links' pure blue (RGB 0, 0, 255), in screen coordinates.
    struct LinkBand {
        int left = 0;
        int right = 0;
        int top = 0;
        int bottom = 0;
        int CentreX() const { return (left + right) / 2; }
        int CentreY() const { return (top + bottom) / 2; }
    };

    // The dialog's links from top to bottom (Shut down, Restart, Log off; a
    // log-off shows only Log off); empty when the dialog is not on screen.
    std::vector<LinkBand> ShutDownDialogLinks() const {
        int x = 0, y = 0, width = 0, height = 0;
        const std::string shot = machine_->Root() + "/links.png";
        if (!Geometry("^Korvane Agent$", &x, &y, &width, &height) || !gui_.Screenshot(shot)) {
            return {};
        }
        const std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" +
                                 std::to_string(x) + "+" + std::to_string(y);
        FILE* pipe = popen(
            ("convert " + ShellQuoted(shot) + " -crop " + crop + " +repage ppm:-").c_str(), "r");
        if (pipe == nullptr) {
            return {};
        }
        // The header: "P6", width, height and depth, with comment lines
        // ("#...") between them, then one blank.
        int header[4] = {};
        int read = 0;
        for (int c = fgetc(pipe); c != EOF && read < 4;) {
            if (c == '#') {
                while (c != EOF && c != '\n') {
                    c = fgetc(pipe);
                }
            } else if (isspace(c)) {
                c = fgetc(pipe);
            } else {
                int value = 0;
                for (; c != EOF && !isspace(c); c = fgetc(pipe)) {
                    value = isdigit(c) ? value * 10 + (c - '0') : value;
                }
                header[read++] = value;
            }
        }
        const int w = header[1], h = header[2];
        std::vector<unsigned char> pixels;
        if (read == 4 && header[3] == 255 && w > 0 && h > 0) {
            pixels.resize(static_cast<size_t>(w) * h * 3);
            pixels.resize(fread(pixels.data(), 1, pixels.size(), pipe));
        }
        pclose(pipe);
        std::vector<LinkBand> bands;
        int lastRow = -100;
        for (int row = 0; row < h && pixels.size() == static_cast<size_t>(w) * h * 3; ++row) {
            int left = -1, right = -1;
            for (int column = 0; column < w; ++column) {
                const unsigned char* p = &pixels[(static_cast<size_t>(row) * w + column) * 3];
                if (p[0] == 0 && p[1] == 0 && p[2] == 255) {
                    left = left < 0 ? column : left;
                    right = column;
                }
            }
            if (left < 0) {
                continue;
            }
            // Rows of one link (its text and underline) lie close together.
            if (row - lastRow > 4) {
                bands.push_back({x + left, x + right, y + row, y + row});
            }
            LinkBand& band = bands.back();
            band.left = std::min(band.left, x + left);
            band.right = std::max(band.right, x + right);
            band.bottom = y + row;
            lastRow = row;
        }
        return bands;
    }

    // How many shutdown dialogs are on screen.
    static int DialogCount() {
        std::string out = kv::testing::RunOnDisplay(
            "xdotool search --onlyvisible --name '^Korvane Agent$' 2>/dev/null | wc -l");
        return atoi(out.c_str());
    }

    // The dialog's links once it is drawn whole with its `rows` rows (3, or
    // 1 when it shows only Log off): a picture taken while it is still being
    // drawn shows fewer. What it showed last when it never did (empty: the
    // dialog did not come).
    std::vector<LinkBand> WaitForShutDownDialogLinks(size_t rows) const {
        std::vector<LinkBand> links;
        WaitFor(
            [&] {
                links = ShutDownDialogLinks();
                return links.size() == rows;
            },
            kToolPolls);
        return links;
    }

    // Clicks a choice of the shutdown dialog of `rows` rows, once it is drawn
    // whole: 0 Shut down, 1 Restart, 2 Log off (the last link, also when only
    // the Log off row is shown), 3 Cancel (the button at the bottom right).
    bool ChooseInShutDownDialog(int choice, size_t rows) {
        const std::vector<LinkBand> links = WaitForShutDownDialogLinks(rows);
        if (links.size() != rows) {
            return false;
        }
        if (choice == 3) {
            int x = 0, y = 0, width = 0, height = 0;
            return Geometry("^Korvane Agent$", &x, &y, &width, &height) &&
                   gui_.Click(x + width - 47, y + height - 21);
        }
        const int index = static_cast<int>(links.size()) - 3 + choice;
        if (index < 0) {
            return false;
        }
        return gui_.Click(links[index].CentreX(), links[index].CentreY());
    }

    // Ticks "Shut down after backup completed" in the dialog of `rows` rows:
    // its label lies one row below the Log off link.
    bool TickShutDownAfterBackup(size_t rows) {
        const std::vector<LinkBand> links = WaitForShutDownDialogLinks(rows);
        return links.size() == rows &&
               gui_.Click(links.back().left + 60, links.back().CentreY() + 29);
    }

    // A visible window's rectangle by its name (a pattern); false when none.
    static bool Geometry(const std::string& name, int* x, int* y, int* width, int* height) {
        std::string out =
            kv::testing::RunOnDisplay("xdotool search --onlyvisible --name " + ShellQuoted(name) +
                                      " getwindowgeometry --shell 2>/dev/null | head -6");
        return sscanf(out.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", x, y, width,
                      height) == 4 &&
               *width > 1;
    }

    // Right-clicks the tray icon (trayer, at the top right, holds only the
    // agent's) and waits until the menu is drawn below it; clicks again when
    // a click came before trayer had the icon ready.
    bool OpenTrayMenu() {
        std::string shot = machine_->Root() + "/menu.png";
        auto drawn = [&] {
            int status = -1;
            gui_.Screenshot(shot);
            std::string out = RunShell(
                "convert " + ShellQuoted(shot) + " -crop 160x90+860+20 -format %k info:", &status);
            return status == 0 && atoi(out.c_str()) > 2;
        };
        for (int attempt = 0; attempt < 4; ++attempt) {
            int clicked = -1;
            kv::testing::RunOnDisplay(kv::testing::PointerClickCommand(1012, 16, 3), &clicked);
            if (clicked == 0 && WaitFor(drawn, kToolPolls / 10)) {
                return true;
            }
        }
        return false;
    }

    // The screen, with the pointer moved to its bottom left corner first:
    // off the windows and the tray, so that no button, link or icon it
    // clicked stays covered.
    void Shot(const std::string& name) {
        kv::testing::RunOnDisplay(kv::testing::PointerMoveCommand(40, 740));
        std::string shot = machine_->Root() + "/" + name;
        EXPECT_TRUE(gui_.Screenshot(shot));
        RunShell("cp " + ShellQuoted(shot) + " " +
                 ShellQuoted(std::string(KV_SCREENSHOT_DIR) + "/" + name));
    }

    void WriteSchedule() const {
        std::ofstream(data_ + "/ScheduleCfg") << "24:12:2030:23:30:OTB\n";
    }

    // More machine.ini text, set by a derived fixture before SetUp.
    std::string extraIni_;
    // The machine clock's start ("YYYY-MM-DD HH:MM:SS", UTC), set by a
    // derived fixture before SetUp; empty: now.
    std::string clockStart_;
    // What the askers ask of the `shutdown` stand-in: "/l" logs off, "/s"
    // shuts down, "/r" restarts.
    std::string askFlag_ = "/l";
    GuiHarness gui_;
    std::unique_ptr<TestMachine> machine_;
    std::string data_;
    std::string asks_;
};

}  // namespace kvagent_testing
