/* The smallest driver: what every image the checks accept looks like. */
extern "C" __declspec(dllimport) unsigned long DbgPrint(const char *Format, ...);

extern "C" long DriverEntry(void *DriverObject, void *RegistryPath)
{
    DbgPrint("loaded %p %p\n", DriverObject, RegistryPath);
    return 0;
}

/* A second routine the entry can be moved to. */
extern "C" long OtherEntry(void *DriverObject, void *RegistryPath)
{
    return DriverEntry(DriverObject, RegistryPath);
}
