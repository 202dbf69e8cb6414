// Release version of the marlo support module, as built into its library.
#ifndef MARLO_QUARN_VERSION_H
#define MARLO_QUARN_VERSION_H

#ifdef __cplusplus
extern "C" {
#endif

// "MAJOR.MINOR.PATCH" of the loaded libmarloQuarn, for example "1.0.0".
const char* marloQuarnVersion(void);

#ifdef __cplusplus
}
#endif

#endif
