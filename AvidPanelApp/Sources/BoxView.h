// A plain view that paints only its background colour, under whatever views it holds.
#pragma once

#include <gtk/gtk.h>

#include <optional>

namespace Tamsel {

class BoxView {
 public:
  // An empty view: no colour, no size of its own.
  BoxView();
  ~BoxView();
  BoxView(const BoxView&) = delete;
  BoxView& operator=(const BoxView&) = delete;

  // The widget that stands for this view in a window.
  GtkWidget* Widget() const { return _widget; }

  const std::optional<GdkRGBA>& BgColorQ() const { return _bgColorQ; }
  // Sets the colour (none paints nothing) and redraws.
  void SetBgColorQ(std::optional<GdkRGBA> bgColorQ);
  // Whether the colour covers everything beneath it.
  bool IsOpaque() const;

  // Adds `subview` on top of the colour; it always fills the whole view.
  void AddSubview(GtkWidget* subview);

 private:
  static gboolean OnDraw(GtkWidget* widget, cairo_t* cairo, gpointer self) noexcept;

  // A reference of ours, so that the widget outlives its window if it must.
  GtkWidget* _widget;
  std::optional<GdkRGBA> _bgColorQ;
};

}  // namespace Tamsel
