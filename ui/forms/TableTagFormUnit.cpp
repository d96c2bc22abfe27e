#include "ui/forms/TableTagFormUnit.h"
