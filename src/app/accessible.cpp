#include "app/accessible.h"

#include <wx/control.h>

#include <cstdlib>
#include <string>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

namespace quillaby_app {

wxString without_mnemonic(const wxString& label) { return wxControl::RemoveMnemonics(label); }

void set_accessible_name(wxWindow* control, const wxString& name) {
  if (control == nullptr || std::getenv("QB_NO_NAMES")) return;
#ifdef __WXGTK__
  const std::string utf8 = without_mnemonic(name).utf8_string();
  const auto name_widget = [&](GtkWidget* widget) {
    if (widget == nullptr) return;
    AtkObject* accessible = gtk_widget_get_accessible(widget);
    if (accessible != nullptr) atk_object_set_name(accessible, utf8.c_str());
  };
  GtkWidget* outer = control->GetHandle();
  name_widget(outer);
  if (outer != nullptr && GTK_IS_SCROLLED_WINDOW(outer))
    name_widget(gtk_bin_get_child(GTK_BIN(outer)));
#else
  control->SetName(name);
#endif
}

}  // namespace quillaby_app
