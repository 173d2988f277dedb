#include "app/accessible.h"

#include <wx/control.h>

#include <string>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

namespace quillaby_app {

wxString without_mnemonic(const wxString& label) { return wxControl::RemoveMnemonics(label); }

void set_accessible_name(wxWindow* control, const wxString& name) {
  if (control == nullptr) return;
#ifdef __WXGTK__
  const std::string utf8 = without_mnemonic(name).utf8_string();
  const auto name_widget = [&](GtkWidget* widget) {
    if (widget == nullptr) return;
    AtkObject* accessible = gtk_widget_get_accessible(widget);
    if (accessible != nullptr) atk_object_set_name(accessible, utf8.c_str());
  };
  // A control that scrolls its content is named on the widget inside, the
  // one that takes the focus and holds the text or the rows; one object
  // with the name, as a person sees one control.
  GtkWidget* outer = control->GetHandle();
  if (outer != nullptr && GTK_IS_SCROLLED_WINDOW(outer)) {
    name_widget(gtk_bin_get_child(GTK_BIN(outer)));
  } else {
    name_widget(outer);
  }
#else
  control->SetName(name);
#endif
}

void tell_row_changed(wxWindow* list, unsigned row) {
#ifdef __WXGTK__
  GtkWidget* outer = list == nullptr ? nullptr : list->GetHandle();
  if (outer == nullptr || !GTK_IS_SCROLLED_WINDOW(outer)) return;
  GtkWidget* inner = gtk_bin_get_child(GTK_BIN(outer));
  if (inner == nullptr || !GTK_IS_TREE_VIEW(inner)) return;
  GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(inner));
  GtkTreeIter iter;
  if (model == nullptr ||
      !gtk_tree_model_iter_nth_child(model, &iter, nullptr, static_cast<int>(row)))
    return;
  GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
  if (path == nullptr) return;
  gtk_tree_model_row_changed(model, path, &iter);
  gtk_tree_path_free(path);
#else
  (void)list;
  (void)row;
#endif
}

}  // namespace quillaby_app
