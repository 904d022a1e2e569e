/* A driver with a global object that has a constructor: nothing would run
 * it before DriverEntry. */
extern "C" __declspec(dllimport) unsigned long DbgPrint(const char *Format, ...);

struct Counter {
    Counter() : Value(DbgPrint("constructed\n")) {}
    unsigned long Value;
};
Counter gCounter;

extern "C" long DriverEntry(void *DriverObject, void *RegistryPath)
{
    return (long)gCounter.Value;
}
