// caRepeater for the venv's EPICS Base: the CA client library starts the
// program "caRepeater" from PATH when no repeater answers on the repeater
// port. The Python wheels of EPICS Base carry the library but not the
// program, so clients would print a warning each time they start.
//
// The repeater itself is libca's own; this is only its process.

// Exported by libca without a public declaration.
void ca_repeater();

int main()
{
    ca_repeater();
    return 0;
}
