#include "BoxView.h"

#include <cmath>

namespace Tamsel {

BoxView::BoxView() : _widget(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)) {
  g_object_ref_sink(_widget);
  // The colour goes down before the box draws its children, which is what the default handler
  // (running after this one) does.
  g_signal_connect(_widget, "draw", G_CALLBACK(&BoxView::OnDraw), this);
}

BoxView::~BoxView() {
  g_signal_handlers_disconnect_by_data(_widget, this);
  gtk_widget_destroy(_widget);
  g_object_unref(_widget);
}

void BoxView::SetBgColorQ(std::optional<GdkRGBA> bgColorQ) {
  _bgColorQ = bgColorQ;
  gtk_widget_queue_draw(_widget);
}

bool BoxView::IsOpaque() const { return _bgColorQ && std::fabs(_bgColorQ->alpha - 1.0) < 0.001; }

void BoxView::AddSubview(GtkWidget* subview) { gtk_box_pack_start(GTK_BOX(_widget), subview, TRUE, TRUE, 0); }

gboolean BoxView::OnDraw(GtkWidget* widget, cairo_t* cairo, gpointer self) noexcept {
  auto* view = static_cast<BoxView*>(self);
  if (!view->_bgColorQ) return FALSE;
  // An opaque colour replaces what lies beneath; a translucent one is laid over it.
  cairo_set_operator(cairo, view->IsOpaque() ? CAIRO_OPERATOR_SOURCE : CAIRO_OPERATOR_OVER);
  gdk_cairo_set_source_rgba(cairo, &*view->_bgColorQ);
  cairo_rectangle(cairo, 0, 0, gtk_widget_get_allocated_width(widget),
                  gtk_widget_get_allocated_height(widget));
  cairo_fill(cairo);
  return FALSE;
}

}  // namespace Tamsel
