#pragma once
// Accessible names for controls whose name the toolkit does not take from
// what is shown: a field named by the label beside it, the log, the request
// list. Screen readers (and the window's tests, through AT-SPI) then find a
// control by the text a person sees next to it.
#include <wx/string.h>
#include <wx/window.h>

namespace quillaby_app {

// Gives `control` the accessible name `name` (mnemonic marks removed), and,
// for a control that scrolls its content, the widget inside too, since that
// is the one that takes the focus.
void set_accessible_name(wxWindow* control, const wxString& name);

// The label as a screen reader says it: "&" mnemonic marks removed.
wxString without_mnemonic(const wxString& label);

}  // namespace quillaby_app
