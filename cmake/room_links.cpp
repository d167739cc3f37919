// Linked with one of vek-ingest's rooms taken whole and nothing but the rooms and libraries it
// may use, so that the build fails at a call in a direction the rooms do not allow.
int main() { return 0; }
