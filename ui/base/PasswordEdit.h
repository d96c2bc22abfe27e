#pragma once
// A password edit that draws each hidden character as "*", whatever the style's own mark.
class QLineEdit;

namespace orvik {

// Hides the edit's text, each character drawn as "*".
void ShowAsPassword(QLineEdit& edit);

}  // namespace orvik
