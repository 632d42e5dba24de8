// The position slider of the control panel: a horizontal slider whose value is
// the arm position in pixels, drawing its own minute and half-minute ticks.
#pragma once

#include <QPoint>
#include <QSlider>

class TickSlider : public QSlider {
 public:
  using QSlider::QSlider;
  // Pixels the arm travels from one end to the other: the value range.
  int arm_span() const;
  // Pixel of tick 0 (the arm's centre at value 0); ticks run down from its y.
  QPoint tick_origin() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void draw_ticks(class QPainter& painter) const;
};
