// Handing a script failure that happened in another thread to the waiting
// interpreter: the message as result, the remote errorCode word for word and
// an errorInfo that starts with the remote trace. Used by sends and by pool
// results alike, so both report remote errors the same way.
#include "threads/threads_int.h"

void
Thr_SetRemoteError(Tcl_Interp *interp, const char *resultText, const char *errorCodeText,
                   const char *errorInfoText)
{
    // Resetting first leaves an empty result, so the error information that
    // is added next starts with the remote trace instead of the message
    // (which the trace already begins with).
    Tcl_ResetResult(interp);
    if (errorCodeText != nullptr) {
        Tcl_SetObjErrorCode(interp, Tcl_NewStringObj(errorCodeText, -1));
    }
    if (errorInfoText != nullptr) {
        Tcl_AddObjErrorInfo(interp, errorInfoText, -1);
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(resultText != nullptr ? resultText : "", -1));
}
