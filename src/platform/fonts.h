#pragma once

#include <QString>

// Registers the embedded ABeeZee typeface with the text renderer. Returns the family to use for
// the token list: "ABeeZee", or the default sans (said once in the diagnostic log) without it.
QString registerDisplayFonts();
