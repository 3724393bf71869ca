// Questions the road tests ask of what the driven agent reports: its windows
// (top-level windows in order, each followed by its children), its boxes and
// its notices.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_driver_client.h"

namespace kvagent::testing {

// How often `piece` occurs in `text`, without overlaps.
size_t CountOf(const std::string& text, const std::string& piece);

// The label of a static text that holds `piece` (empty when none does);
// `ShownTextHolding` looks only at shown ones.
std::string TextHolding(const std::vector<WindowReport>& windows, const std::string& piece);
std::string TextHolding(const AgentDriverClient& agent, const std::string& piece);
std::string ShownTextHolding(const std::vector<WindowReport>& windows, const std::string& piece);

// Whether a shown window of the class has exactly this label.
bool Shows(const std::vector<WindowReport>& windows, const std::string& className,
           const std::string& label);
bool Shows(const AgentDriverClient& agent, const std::string& className, const std::string& label);

// The first window whose label starts with `start`, if any.
std::optional<WindowReport> Labelled(const std::vector<WindowReport>& windows,
                                     const std::string& start);

// Whether a shown window, of any class, has exactly this label.
bool ShowsLabel(const std::vector<WindowReport>& windows, const std::string& label);

// The shown top-level window of the class and its children; empty when none
// shows.
std::vector<WindowReport> TopLevelWindows(const std::vector<WindowReport>& windows,
                                          const std::string& className);

std::vector<WindowReport> OfClass(const std::vector<WindowReport>& windows,
                                  const std::string& className);

// Whether the top-level window of this title is listed shown.
bool TopLevelShown(const AgentDriverClient& agent, const std::string& title);

// The shown link of this label (an empty class when none shows).
WindowReport ShownLink(const std::vector<WindowReport>& windows, const std::string& label);
WindowReport ShownLink(const AgentDriverClient& agent, const std::string& label);

// The labels of the static texts among the windows.
std::set<std::string> StaticTexts(const std::vector<WindowReport>& windows);

// Whether a notice whose message holds `message` was shown.
bool HasNotice(const AgentDriverClient& agent, const std::string& message);

// The box or dialog the agent shows now (answer "open"), if any.
std::optional<BoxReport> OpenBox(const AgentDriverClient& agent);

// What the last box or dialog of the class ended with ("open" while it
// shows, empty when none opened).
std::string LastAnswerOf(const AgentDriverClient& agent, const std::string& className);

// The boxes and dialogs the agent showed, one a line, for a failure's message.
std::string BoxesSeen(const AgentDriverClient& agent);

}  // namespace kvagent::testing
