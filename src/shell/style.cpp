#include "shell/style.h"

#include <map>
#include <string>

namespace tolvo {
namespace {

// The tab pane gets the window background too: the pages put labels in CREAM straight on it
// (the visibility rows outside any group box), which the platform's light pane would hide.
//
// The sheet is written with {NAME} placeholders for the palette, so the rules read like the
// design and a colour changes in one place.
constexpr const char* SHEET = R"css(
QMainWindow, QWidget#central { background: {BG_DARK}; }

QLabel {
  color: {CREAM};
  font-family: "Segoe UI", "Inter", Arial, sans-serif;
  font-size: 13px;
  background: transparent;
}
QLabel#brand { color: {TERRA}; font-size: 24px; font-weight: 700; letter-spacing: 0.5px; }
QLabel#muted { color: {MUTED}; font-size: 12px; }
QLabel#sectionLabel {
  color: {TERRA};
  font-weight: 700;
  font-size: 11px;
  letter-spacing: 1.2px;
  text-transform: uppercase;
}

QGroupBox {
  font-family: "Segoe UI", Arial, sans-serif;
  font-size: 11px;
  font-weight: 700;
  color: {TERRA};
  border: 1px solid {BORDER};
  border-radius: 10px;
  margin-top: 14px;
  padding: 22px 16px 14px 16px;
  background: {BG_CARD};
}
QGroupBox::title {
  subcontrol-origin: margin;
  left: 16px;
  padding: 0 6px;
  letter-spacing: 1.2px;
}

QLineEdit {
  background: {BG_INPUT};
  border: 1px solid {BORDER};
  border-radius: 6px;
  padding: 8px 10px;
  font-size: 13px;
  font-family: "Segoe UI", Arial, sans-serif;
  color: {CREAM};
  selection-background-color: {TERRA};
  selection-color: {BG_DARK};
}
QLineEdit:focus { border: 1px solid {TERRA}; }

QPushButton {
  background: {BG_INPUT};
  color: {CREAM};
  border: 1px solid {BORDER};
  border-radius: 6px;
  padding: 8px 18px;
  font-size: 13px;
  font-family: "Segoe UI", Arial, sans-serif;
}
QPushButton:hover { background: {BG_CARD}; border: 1px solid {TERRA}; }
QPushButton:pressed { background: {BG_DARK}; }
QPushButton:disabled { color: {MUTED}; border: 1px solid {BORDER}; }
QPushButton#primary {
  background: {TERRA};
  color: {BG_DARK};
  border: none;
  padding: 10px 30px;
  font-weight: 700;
}
QPushButton#primary:hover { background: {TERRA_HOVER}; }
QPushButton#primary:pressed { background: {TERRA_PRESS}; }

QRadioButton, QCheckBox {
  color: {CREAM};
  font-size: 13px;
  background: transparent;
  spacing: 6px;
}
QRadioButton::indicator, QCheckBox::indicator {
  width: 14px;
  height: 14px;
  border: 2px solid {CREAM};
  background: transparent;
}
QRadioButton::indicator { border-radius: 9px; }
QCheckBox::indicator { border-radius: 4px; }
QRadioButton::indicator:hover, QCheckBox::indicator:hover { border: 2px solid {TERRA_HOVER}; }
QRadioButton::indicator:checked, QCheckBox::indicator:checked {
  border: 2px solid {TERRA};
  background: {TERRA};
}
/* A box that cannot be changed is greyed out, text and indicator, checked or not. */
QRadioButton:disabled, QCheckBox:disabled { color: {MUTED}; }
QRadioButton::indicator:disabled, QCheckBox::indicator:disabled { border: 2px solid {MUTED}; }
QRadioButton::indicator:checked:disabled, QCheckBox::indicator:checked:disabled {
  border: 2px solid {MUTED};
  background: {MUTED};
}

QSlider::groove:horizontal {
  border: none;
  height: 6px;
  background: {BG_INPUT};
  border-radius: 3px;
}
QSlider::sub-page:horizontal { background: {TERRA}; border-radius: 3px; }
QSlider::add-page:horizontal { background: {BG_INPUT}; border-radius: 3px; }
QSlider::handle:horizontal {
  background: {CREAM};
  border: 2px solid {TERRA};
  width: 14px;
  height: 14px;
  margin: -6px 0;
  border-radius: 9px;
}
QSlider::handle:horizontal:hover { background: {TERRA_HOVER}; border: 2px solid {CREAM}; }

QPlainTextEdit {
  background: {BG_CARD};
  border: 1px solid {BORDER};
  border-radius: 8px;
  padding: 10px;
  font-family: "Cascadia Mono", "Consolas", monospace;
  font-size: 11px;
  color: {CREAM};
  selection-background-color: {TERRA};
  selection-color: {BG_DARK};
}

QComboBox {
  background: {BG_INPUT};
  border: 1px solid {BORDER};
  border-radius: 6px;
  padding: 6px 10px;
  color: {CREAM};
  font-size: 13px;
  min-width: 140px;
}
QComboBox:hover { border: 1px solid {TERRA}; }
QComboBox::drop-down { border: none; width: 22px; }
QComboBox QAbstractItemView {
  background: {BG_CARD};
  color: {CREAM};
  border: 1px solid {BORDER};
  selection-background-color: {TERRA};
  selection-color: {BG_DARK};
  padding: 2px;
}

QMenu {
  background: {BG_CARD};
  color: {CREAM};
  border: 1px solid {BORDER};
  padding: 4px;
}
QMenu::item { padding: 6px 14px; border-radius: 4px; }
QMenu::item:selected { background: {TERRA}; color: {BG_DARK}; }

QFrame#hsep { background: {BORDER}; max-height: 1px; }

QTabWidget::pane { background: {BG_DARK}; border: 1px solid {BORDER}; }
QTabBar::tab {
  background: {BG_CARD};
  color: {MUTED};
  border: 1px solid {BORDER};
  border-bottom: none;
  border-top-left-radius: 6px;
  border-top-right-radius: 6px;
  padding: 7px 18px;
  margin-right: 2px;
  font-family: "Segoe UI", Arial, sans-serif;
  font-size: 12px;
  font-weight: 600;
}
QTabBar::tab:hover { color: {CREAM}; }
QTabBar::tab:selected { background: {BG_INPUT}; color: {CREAM}; border-bottom: 2px solid {TERRA}; }

/* The tab pages scroll inside the pane; the page itself is the pane's colour. */
QScrollArea#pageScroll { background: {BG_DARK}; border: none; }
QWidget#page { background: {BG_DARK}; }

QScrollBar:vertical {
  background: {BG_CARD};
  width: 12px;
  margin: 0;
  border: none;
  border-radius: 6px;
}
QScrollBar:horizontal {
  background: {BG_CARD};
  height: 12px;
  margin: 0;
  border: none;
  border-radius: 6px;
}
QScrollBar::handle:vertical { background: {MUTED}; min-height: 28px; margin: 2px; border-radius: 4px; }
QScrollBar::handle:horizontal { background: {MUTED}; min-width: 28px; margin: 2px; border-radius: 4px; }
QScrollBar::handle:hover { background: {TERRA_HOVER}; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }

QAbstractSpinBox {
  background: {BG_INPUT};
  border: 1px solid {BORDER};
  border-radius: 6px;
  padding: 6px 10px;
  color: {CREAM};
  font-size: 13px;
  font-family: "Segoe UI", Arial, sans-serif;
  selection-background-color: {TERRA};
  selection-color: {BG_DARK};
}
QAbstractSpinBox:hover, QAbstractSpinBox:focus { border: 1px solid {TERRA}; }
)css";

// One pass from left to right, writing to a second string. Inserted colours are not scanned again,
// so a palette value cannot itself contain a placeholder.
std::string build_stylesheet() {
  // The keys must match the placeholders in the sheet exactly, case included. A name missing here
  // raises no error: its braces stay in the output as text, where Qt would meet them as broken
  // CSS. A new colour therefore needs an entry here as well as its use in the sheet.
  const std::map<std::string, const char*> palette = {
      {"BG_DARK", BG_DARK},
      {"BG_CARD", BG_CARD},
      {"BG_INPUT", BG_INPUT},
      {"TERRA", TERRA},
      {"TERRA_HOVER", TERRA_HOVER},
      {"TERRA_PRESS", TERRA_PRESS},
      {"CREAM", CREAM},
      {"MUTED", MUTED},
      {"BORDER", BORDER},
  };
  std::string sheet = SHEET;
  std::string out;
  // Only a starting size; the string grows by itself if the colours are longer than their
  // placeholders.
  out.reserve(sheet.size());
  for (std::size_t i = 0; i < sheet.size(); ++i) {
    if (sheet[i] == '{') {
      // For a rule's opening brace this finds the end of the first placeholder inside it. In
      // "QLabel { color: {CREAM}; }" the first candidate is " color: {CREAM", which is no palette
      // name, so just the brace is copied and the scan moves on one character. The inner brace
      // then gives "CREAM", which matches.
      std::size_t close = sheet.find('}', i);
      // An opening brace with nothing to close it is copied like any other character.
      if (close != std::string::npos) {
        auto it = palette.find(sheet.substr(i + 1, close - i - 1));
        if (it != palette.end()) {
          out += it->second;
          // Moves to the closing brace; the loop's own increment then steps past it, so neither
          // brace reaches the output.
          i = close;
          continue;
        }
      }
    }
    // Reached by ordinary characters and by braces that belong to the CSS. Advancing one
    // character, not to the closing brace, is what lets a placeholder nested in a rule be found.
    out += sheet[i];
  }
  return out;
}

}  // namespace

// Initialised at run time, so static objects in other source files must not read it from their own
// initialisers: the order between files is not fixed, and the string might not be built yet.
const std::string STYLESHEET = build_stylesheet();

}  // namespace tolvo
