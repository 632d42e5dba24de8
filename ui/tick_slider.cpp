// The position slider: arm geometry and the owner-drawn minute ticks.
#include "ui/tick_slider.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>

#include "ui/panel.h"

namespace {
constexpr int LONG_TICK = 5;   // pixels below the origin, whole minutes and 0
constexpr int SHORT_TICK = 3;  // half minutes
}  // namespace

int TickSlider::arm_span() const {
  QStyleOptionSlider option;
  initStyleOption(&option);
  QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
  QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
  return groove.width() - handle.width();
}

QPoint TickSlider::tick_origin() const {
  QStyleOptionSlider option;
  initStyleOption(&option);
  QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
  QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
  return QPoint(groove.x() + handle.width() / 2, height() - 1 - LONG_TICK);
}

void TickSlider::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (ticks_valid.load()) draw_ticks(painter);
  // The style draws groove and arm only; the ticks are ours.
  QStyleOptionSlider option;
  initStyleOption(&option);
  option.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
  style()->drawComplexControl(QStyle::CC_Slider, &option, &painter, this);
}

// A tick every half minute from 0 to the length: long at 0 and each whole
// minute, short between.
void TickSlider::draw_ticks(QPainter& painter) const {
  painter.fillRect(rect(), palette().window());
  painter.setPen(Qt::black);
  QPoint origin = tick_origin();
  uint32_t total = total_units.load();
  uint32_t half_minute = units_per_minute.load() / 2;
  int span = slider_max.load();
  uint64_t t = 0;
  for (int n = 0; t <= total; ++n, t += half_minute) {
    int x = origin.x() + static_cast<int>(scale_units(static_cast<uint32_t>(t), span, total));
    int length = n % 2 == 0 ? LONG_TICK : SHORT_TICK;
    painter.drawLine(x, origin.y(), x, origin.y() + length);
    if (half_minute == 0) break;
  }
}
