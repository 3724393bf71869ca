/*
 * Shows a DialogBox's text, caption and style through the platform message box and returns the
 * answer.
 */
#include "dialog_box.h"

#include <wxwin/message_box.h>

namespace kvagent {

int ShowDialogBox(const DialogBox& box, wxWindow* parent) {
    return kv::wxwin::MessageBox(box.text, box.caption, box.style, parent);
}

}  // namespace kvagent
