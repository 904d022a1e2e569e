/* A driver that calls a user-mode system DLL. */
extern "C" __declspec(dllimport) void __stdcall Sleep(unsigned long Milliseconds);

extern "C" long DriverEntry(void *DriverObject, void *RegistryPath)
{
    Sleep(1);
    return 0;
}
