/*
 * Gives every caller one shared AppTimings, built on first use.
 */
#include "framework_app/core/apptimings.h"

AppTimings& Timings() {
    static AppTimings timings;
    return timings;
}
