// A direct open that the check accepts under platform/os.
void Allowed() { open("/x", O_RDONLY); }
