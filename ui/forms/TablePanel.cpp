#include "ui/forms/TablePanel.h"
