// The program entry of the agent's driven build (tests only): the product's
// application with the driver on the socket named by KV_AGENT_DRIVER and the
// hook that records and answers its boxes.
#include <stdlib.h>

#include <memory>

#include "agent_app.h"
#include "agent_driver.h"
#include "dialog_recorder.h"
#include "driver_protocol.h"

namespace kvagent::driver {

class DrivenAgentApp : public KorvaneAgentApp {
public:
    bool OnInit() override {
        // Before the product's start-up, which may already show a box.
        recorder_.Register();
        if (const char* path = getenv(kSocketVariable)) {
            driver_ = std::make_unique<AgentDriver>(recorder_);
            if (!driver_->Start(path)) {
                return false;
            }
        }
        return KorvaneAgentApp::OnInit();
    }
    int OnExit() override {
        if (driver_ != nullptr) {
            driver_->CloseOwnDatabase(State().database);
        }
        int code = KorvaneAgentApp::OnExit();
        driver_.reset();
        return code;
    }

private:
    DialogRecorder recorder_;
    std::unique_ptr<AgentDriver> driver_;
};

}  // namespace kvagent::driver

// The product's wxGetApp() gives its application class; the driven one
// derives from it, so the toolkit's one-line macro cannot be used here.
kvagent::KorvaneAgentApp& wxGetApp() {
    return *static_cast<kvagent::KorvaneAgentApp*>(wxApp::GetInstance());
}

static wxAppConsole* CreateDrivenApp() {
    wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "KorvaneAgent driven build");
    return new kvagent::driver::DrivenAgentApp;
}

static wxAppInitializer drivenAppInitializer(CreateDrivenApp);
wxIMPLEMENT_WXWIN_MAIN
