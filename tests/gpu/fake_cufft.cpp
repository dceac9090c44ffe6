// A stand-in for the FFT library's file, to test the run-time binding: every
// entry point answers 0 (success) and does nothing. Built twice, once without
// cufftExecC2C (QUENZA_FAKE_CUFFT_PARTIAL).
extern "C" {

int cufftPlan1d(int* plan, int nx, int type, int batch)
{
    (void)nx; (void)type; (void)batch;
    *plan = 41;
    return 0;
}

int cufftPlan2d(int* plan, int nx, int ny, int type)
{
    (void)nx; (void)ny; (void)type;
    *plan = 42;
    return 0;
}

int cufftDestroy(int plan)
{
    (void)plan;
    return 0;
}

#ifndef QUENZA_FAKE_CUFFT_PARTIAL
int cufftExecC2C(int plan, void* in, void* out, int direction)
{
    (void)plan; (void)in; (void)out; (void)direction;
    return 0;
}
#endif

} // extern "C"
