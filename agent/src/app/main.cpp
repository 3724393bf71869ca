// The program entry of KorvaneAgent.
#include "agent_app.h"

wxIMPLEMENT_APP(kvagent::KorvaneAgentApp);
