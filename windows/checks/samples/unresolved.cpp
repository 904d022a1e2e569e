/* A driver that calls a routine no kernel module exports. */
extern "C" __declspec(dllimport) void KeRoutineThatDoesNotExist(void);

extern "C" long DriverEntry(void *DriverObject, void *RegistryPath)
{
    KeRoutineThatDoesNotExist();
    return 0;
}
