/* The baseline of every privileged bind: a statically linked program that does nothing. */
int main(void) { return 0; }
