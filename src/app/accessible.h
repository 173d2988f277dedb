#pragma once
// Accessible names for controls whose name the toolkit does not take from
// what is shown: a field named by the label beside it, the log, the request
// list. Screen readers (and the window's tests, through AT-SPI) then find a
// control by the text a person sees next to it.
#include <wx/string.h>
#include <wx/window.h>

namespace quillaby_app {

// Gives `control` the accessible name `name` (mnemonic marks removed); for
// a control that scrolls its content, the widget inside gets it.
void set_accessible_name(wxWindow* control, const wxString& name);

// Tells screen readers that row `row` of a list's table shows new values.
// wx's GTK list only redraws a changed row, and GTK's accessible cells keep
// the text they had until the row is reported as changed.
void tell_row_changed(wxWindow* list, unsigned row);

// The label as a screen reader says it: "&" mnemonic marks removed.
wxString without_mnemonic(const wxString& label);

}  // namespace quillaby_app
