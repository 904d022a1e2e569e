/* A driver that calls the C run-time library. */
extern "C" __declspec(dllimport) int puts(const char *Text);

extern "C" long DriverEntry(void *DriverObject, void *RegistryPath)
{
    return puts("loaded");
}
