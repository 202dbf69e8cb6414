// The calibration records of a board (calQuarnRecord.cpp).
#ifndef CAL_QUARN_RECORD_H
#define CAL_QUARN_RECORD_H

struct aSubRecord;

extern "C" {
// aSub routine: A is the board number, VALA receives the status text. The
// first processing starts the run and leaves the record active; the
// processing at the run's end completes it.
long AdcCalibration(struct aSubRecord* pSub);
}

#endif
