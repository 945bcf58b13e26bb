/* A program of a kit user: built against the installed kit, once through
 * pkg-config and once through CMake's find_package. */
#include <stdio.h>

#include <qzopensdk/qzopensdk.h>

int main(void)
{
    void* handle = QZOpenSDK_VideoPlay_CreateHandle();
    int notPicture = QZOpenSDK_Utils_Jpg2Png("xx", 2, NULL, NULL);
    int beforeInit = QZOpenSDK_VideoPlay_Pause(handle);
    if (handle == NULL || notPicture != 0 || beforeInit != -1) {
        printf("consumer: unexpected results %p %d %d\n", handle, notPicture, beforeInit);
        return 1;
    }
    printf("consumer: ok\n");
    return 0;
}
