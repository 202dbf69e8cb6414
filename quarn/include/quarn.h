// Everything of the quarn framework in one include.
#ifndef QUARN_H
#define QUARN_H

#include "quarn/GeneralError.h"
#include "quarn/Logging.h"
#include "quarn/ThreadStarter.h"
#include "quarn/Version.h"
#include "quarn/interfaces/memory/Transaction.h"
#include "quarn/interfaces/memory/Slave.h"
#include "quarn/interfaces/memory/Master.h"
#include "quarn/interfaces/memory/Block.h"
#include "quarn/interfaces/memory/Variable.h"
#include "quarn/interfaces/memory/ReadBackError.h"
#include "quarn/interfaces/stream/Buffer.h"
#include "quarn/interfaces/stream/Frame.h"
#include "quarn/interfaces/stream/Pool.h"
#include "quarn/interfaces/stream/Slave.h"
#include "quarn/interfaces/stream/Master.h"
#include "quarn/interfaces/stream/Fifo.h"
#include "quarn/protocols/kap/KapV3.h"
#include "quarn/protocols/batcher/SplitterV1.h"
#include "quarn/hardware/driver/AxiVersion.h"
#include "quarn/hardware/driver/Destination.h"
#include "quarn/hardware/driver/CardBackend.h"
#include "quarn/hardware/axi/AxiStreamDma.h"

#endif
