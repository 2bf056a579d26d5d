#include "dialogs_internal.h"
namespace nvplat::dialogs {
void RegisterExplorerWindow() {}
}
